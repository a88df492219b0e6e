-- The farm of scripts/bench's phone cases (sync-*, uploads-32, refusals-okhttp): the eleven lists a phone
-- downloads at the start of a shift, filled as one large farm has them. Loaded after the other data sets,
-- it replaces every table these lists read, so what was loaded before does not matter:
--
--   GET /v1/fazenda                  5 farms               compeso_fazendas
--   GET /v1/centrocusto              20 cost centres       arqcencus
--   GET /v1/cicloproducao            12 cycles             arqcicloprod
--   GET /v1/lote                     5,000 lots            arqlotes
--   GET /v1/lotesciclo               300 lots of cycles    arqlotesciclo
--   GET /v1/safra/0                  24 harvests           compeso_arqsafras
--   GET /v1/mercadoria               100,000 goods         arqest
--   GET /v1/deposito                 20 warehouses         arqdep
--   GET /v1/estoquedeposito/0        100,000 stock rows    arqmovdep (two movements each) joined to arqest
--   GET /v1/funcionario              2,000 employees       arqfun
--   GET /v1/tipoocorrencia           12 kinds              arqtipoco
--
-- Everything is derived from the row number, so every run loads the same rows; texts carry accents, as the
-- farms' own data does.

\set ON_ERROR_STOP on
set client_min_messages = warning;

begin;

truncate compeso_fazendas, arqcencus, arqcicloprod, arqlotes, arqlotesciclo, compeso_arqsafras, arqest, arqdep,
  arqmovdep, arqfun, arqtipoco restart identity;

insert into compeso_fazendas (numcompeso, nomfazenda, qualpesoliquido, codremarm, codremlav)
select i,
       (array['Fazenda São João', 'Fazenda Boa Esperança', 'Sítio Santa Luzia', 'Fazenda Três Irmãos',
              'Chácara Recanto Açaí'])[i],
       (array['L', 'B'])[1 + i % 2],
       i * 10,
       i * 10 + 1
from generate_series(1, 5) as i;

insert into arqcencus (codcentro, nomcentro, codclacencus, pedircodciclo, coddep, cpfdevresponsavel,
                       nomdevresponsavel, id_propriedade)
select 100 + i,
       (array['Lavoura de Café', 'Lavoura de Soja', 'Manutenção de Máquinas', 'Administração'])[1 + i % 4]
         || ' ' || i,
       1 + i % 4,
       (array['S', 'N'])[1 + i % 2],
       1 + i % 20,
       case when i % 3 = 0 then null else lpad((i * 7919 % 1000)::text, 3, '0') || '.456.789-09' end,
       case when i % 3 = 0 then null else 'Antônio Carlos Mendes' end,
       1 + i % 5
from generate_series(1, 20) as i;

insert into arqcicloprod (codciclo, desciclo, codproid, datini, datfin, valcustokilo, qtdproducao, qtdkiloporsaco,
                          tamanhoareaplantio)
select i,
       (array['Café Safra', 'Soja Verão', 'Milho Safrinha', 'Feijão Irrigado'])[1 + i % 4] || ' ' || (2020 + i / 4),
       1 + i % 100,
       date '2020-07-01' + i * 90,
       case when i = 12 then null else date '2020-07-01' + i * 90 + 270 end,
       1.25 + i / 8.0,
       50000 + i * 1000,
       60,
       100 + i * 12.5
from generate_series(1, 12) as i;

insert into arqlotes (codlot, nomlot, qtdarealote, codnome, numcompeso)
select i,
       (array['Talhão Cachoeira', 'Talhão Mangueira', 'Gleba Açude Novo', 'Quadra Pé de Serra'])[1 + i % 4]
         || ' ' || i,
       5 + (i % 400) / 8.0,
       'T' || lpad(i::text, 4, '0'),
       1 + i % 5
from generate_series(1, 5000) as i;

insert into arqlotesciclo (codciclo, codlot, qtdlote, codvar, numcompeso, codnome, tamanhocolhido, nomlot)
select l.numcompeso + 5 * (i % 2), l.codlot, l.qtdarealote, 10 + i % 7, l.numcompeso, l.codnome,
       case when i % 4 = 0 then null else l.qtdarealote end, l.nomlot
from arqlotes l cross join generate_series(0, 1) as i
where l.codlot <= 150;

insert into compeso_arqsafras (numcompeso, descricao, codproint, codrem, datini, datfin, idregsafra, codciclo)
select 1 + i % 5,
       (array['Safra Café', 'Safra Soja', 'Safra Milho', 'Safra Feijão'])[1 + i % 4] || ' ' || (2020 + i / 6),
       1 + i % 100,
       10 * (1 + i % 5),
       date '2020-01-05' + i * 60,
       case when i = 24 then null else date '2020-01-05' + i * 60 + 120 end,
       500 + i,
       1 + i % 12
from generate_series(1, 24) as i;

-- Goods: 15 columns, products ('P') and, one in ten, assets ('B').
insert into arqest (codclasselan, codproid, nompro, unipro, codgru, nomgru, codsub, dessub, nommar, codgrubens,
                    nomgrubens, placa, codpatrimonio, numfab, tipitem)
select 1 + i % 9,
       i,
       (array['Adubo Fosfatado', 'Herbicida Glifosato', 'Semente de Café Catuaí', 'Óleo Diesel S10',
              'Calcário Dolomítico', 'Fungicida Cúprico', 'Inseticida Biológico', 'Ração Bovina Proteinada',
              'Peça de Reposição Trator', 'Adubo Foliar Nitrogenado'])[1 + i % 10] || ' nº ' || i,
       (array['KG', 'L', 'SC', 'UN', 'T'])[1 + i % 5],
       1 + i % 40,
       (array['Fertilizantes', 'Defensivos', 'Sementes', 'Combustíveis', 'Peças e Manutenção'])[1 + i % 5],
       1 + i % 200,
       'Subgrupo ' || (1 + i % 200) || ' – linha ' || (array['nutrição', 'proteção', 'plantio', 'frota'])[1 + i % 4],
       (array['Agroquímica Paulista', 'Nutrição & Campo', 'Máquinas Sul', 'Sementes Cerrado'])[1 + i % 4],
       case when i % 10 = 8 then 1 + i % 12 end,
       case when i % 10 = 8 then 'Máquinas e Implementos' end,
       case when i % 10 = 8 then 'ABC' || lpad((i % 10000)::text, 4, '0') end,
       case when i % 10 = 8 then 'PAT-' || i end,
       'FAB/' || (i * 7919 % 1000003),
       case when i % 10 = 8 then 'B' else 'P' end
from generate_series(1, 100000) as i;

insert into arqdep (coddep, nomdep, numcompeso)
select i, (array['Depósito Central', 'Almoxarifado', 'Galpão de Defensivos', 'Silo'])[1 + i % 4] || ' ' || i,
       1 + i % 5
from generate_series(1, 20) as i;

-- Every good in one warehouse, with an entry and an output: 100,000 stock rows.
insert into arqmovdep (coddep, codproid, qtdmov, datmov)
select 1 + i % 20,
       i,
       case when k = 0 then 100 + i % 1000 + 0.25 else -(i % 100) end,
       date '2023-01-01' + (i + k * 30) % 400
from generate_series(1, 100000) as i cross join generate_series(0, 1) as k;

insert into arqfun (codfun, nomfun, apelido, situacao)
select lpad(i::text, 4, '0'),
       (array['José Antônio', 'Maria Aparecida', 'João Batista', 'Ana Lúcia', 'Sebastião'])[1 + i % 5]
         || ' dos Santos ' || i,
       case when i % 4 = 0 then null else (array['Zé', 'Cida', 'Jão', 'Aninha', 'Tião'])[1 + i % 5] || i % 100 end,
       (array['A', 'A', 'A', 'D', 'F'])[1 + i % 5]
from generate_series(1, 2000) as i;

insert into arqtipoco (descricao)
select (array['Praga', 'Doença', 'Planta daninha', 'Deficiência nutricional', 'Geada', 'Granizo', 'Erosão',
              'Falha de plantio', 'Encharcamento', 'Seca', 'Fogo', 'Dano por animais'])[i]
from generate_series(1, 12) as i;

commit;

analyze compeso_fazendas, arqcencus, arqcicloprod, arqlotes, arqlotesciclo, compeso_arqsafras, arqest, arqdep,
  arqmovdep, arqfun, arqtipoco;
