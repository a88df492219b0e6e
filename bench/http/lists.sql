-- Rows loaded after dataset.sql for scripts/bench's eight-lists case only: they make eight lists large
-- (each some megabytes of JSON), while /v1/deposito and /v1/tipoocorrencia stay small. Everything is derived
-- from the row number. The goods list and the occurrences are left as dataset.sql has them.
--
--   GET /v1/acesso/usuario                  80,000 users
--   GET /v1/fazenda                         80,000 farms
--   GET /v1/lote                            80,000 lots
--   GET /v1/funcionario                     80,000 employees
--   GET /v1/estoquedeposito/21              warehouse 21: 120,000 movements of 60,000 goods
--   GET /v1/regocorrenciaimagens/1000000    40 photos of 200 KiB (base64) for occurrence 1,000,000
--   GET /v1/aplicacao/lancamento            30,000 postings
--   GET /v1/aplicacao/itens/0               their 60,000 items

\set ON_ERROR_STOP on
set client_min_messages = warning;

begin;

insert into arqusuarios (codusu, nomusu, senusu, ususuper, acessomobile)
select 1000 + i,
       (array['Maria Conceição Araújo', 'José Antônio Ribeiro', 'João da Silva', 'Luíza Fagundes',
              'Antônio Carlos Mendes'])[1 + i % 5] || ' ' || i,
       chr(65 + i % 26) || 'wx' || (i * 7919 % 100000),
       (array['S', 'N'])[1 + i % 2],
       case when i % 3 = 0 then null else (array['S', 'N'])[1 + i % 2] end
from generate_series(1, 80000) as i;

insert into compeso_fazendas (numcompeso, nomfazenda, qualpesoliquido, codremarm, codremlav)
select 1000 + i,
       (array['Fazenda São João', 'Fazenda Boa Esperança', 'Sítio Santa Luzia', 'Fazenda Três Irmãos',
              'Chácara Recanto Açaí'])[1 + i % 5] || ' – gleba ' || i,
       (array['L', 'B'])[1 + i % 2],
       i * 10,
       case when i % 7 = 0 then null else i * 10 + 1 end
from generate_series(1, 80000) as i;

insert into arqlotes (codlot, nomlot, qtdarealote, codnome, numcompeso)
select 1000 + i,
       (array['Talhão Cachoeira', 'Talhão Mangueira', 'Gleba Açude Novo', 'Quadra Pé de Serra'])[1 + i % 4]
         || ' ' || i,
       10 + (i % 2000) / 7.0,
       'L' || i,
       1 + i % 50
from generate_series(1, 80000) as i;

insert into arqfun (codfun, nomfun, apelido, situacao)
select lpad(i::text, 6, '0'),
       (array['José Antônio', 'Maria Aparecida', 'João Batista', 'Ana Lúcia', 'Sebastião'])[1 + i % 5]
         || ' dos Santos ' || i,
       (array['Zé', 'Cida', 'Jão', 'Aninha', 'Tião'])[1 + i % 5] || i % 100,
       (array['A', 'I', 'F'])[1 + i % 3]
from generate_series(1, 80000) as i;

insert into arqmovdep (coddep, codproid, qtdmov, datmov)
select 21,
       1 + (i * 7919) % 60000,
       case when i % 3 = 0 then -(i % 500) else i % 1000 + 0.25 end,
       date '2021-01-01' + (i % 700)
from generate_series(1, 120000) as i;

-- Photos: 150,000 pseudo-random bytes each, in base64 without line breaks, as the app sends them.
insert into arqregoco_img (idregoco, descricao, imagem, status, sincronizarapp)
select 1000000,
       'Foto ' || i || ' – folhas com manchas',
       (select translate(encode(decode(string_agg(md5((i * 100000 + j)::text), ''), 'hex'), 'base64'), E'\n', '')
        from generate_series(1, 9375) as j),
       'A',
       'S'
from generate_series(1, 40) as i;

insert into arqaplicacoes (numcompeso, imei, tiplan, datlan, horlan, codciclo, codfun, nomfun, codbem, nombem,
                           anotacao, tiptalhao, status)
select 1 + i % 50,
       '35' || lpad((i % 1000)::text, 13, '0'),
       1 + i % 3,
       date '2022-01-01' + (i % 700),
       lpad((6 + i % 12)::text, 2, '0') || ':30',
       1 + i % 4,
       lpad((i % 900)::text, 4, '0'),
       'José Antônio ' || i % 900,
       1 + i % 40,
       (array['Pulverizador Jacto', 'Trator Valtra', 'Distribuidor Stara'])[1 + i % 3],
       'Aplicação preventiva nº ' || i || ', ventos fracos',
       'T',
       'N'
from generate_series(1, 30000) as i;

insert into arqaplicacaoitens (idlan, codprodid, qtdpro, coddep, nomdep, anotacao, codetapa, qtdha, qtdporha,
                               sitlan, status)
select a.id,
       1 + (a.id * 31 + k) % 100000,
       12.5 + k,
       1 + k,
       'Depósito Central',
       'Dose recomendada nº ' || k,
       2,
       3.25,
       1.5,
       'A',
       'N'
from arqaplicacoes a cross join generate_series(1, 2) as k
where a.id > (select coalesce(max(idlan), 0) from arqaplicacaoitens);

commit;

analyze arqusuarios, compeso_fazendas, arqlotes, arqfun, arqmovdep, arqregoco_img, arqaplicacoes,
  arqaplicacaoitens;
