-- Sample data for the farm-management tables: three farms, their lots and cycles, the 2021/2022 harvests,
-- goods, warehouses with stock movements, employees, users, a few occurrences and one posting.
--
-- Load into the tables of schema.sql with the password-encoding offset K:
--   psql -v K=7 -v ON_ERROR_STOP=1 -f sample.sql
-- Passwords are stored as the office system writes them: every character code plus K.

\set ON_ERROR_STOP on
set client_min_messages = warning;

begin;

create function pg_temp.codificar(senha text, k integer) returns text
language sql immutable as $$
  select coalesce(string_agg(chr(ascii(substr(senha, i, 1)) + k), '' order by i), '')
  from generate_series(1, length(senha)) as i
$$;

-- Users: 1 may use the mobile app, 2 may not, 4 has no mobile flag at all, 5 has an empty password.
insert into arqusuarios (codusu, nomusu, senusu, ususuper, acessomobile) values
  (1, 'Administrador', pg_temp.codificar('1234', :K), 'S', 'S'),
  (2, 'João da Silva', pg_temp.codificar('joao2021', :K), 'N', 'N'),
  (3, 'Maria Conceição Araújo', pg_temp.codificar('colheita', :K), 'N', 'S'),
  (4, 'José Antônio Ribeiro', pg_temp.codificar('café', :K), null, null),
  (5, 'Técnico de Campo', '', 'N', 'S');

insert into compeso_fazendas (numcompeso, nomfazenda, qualpesoliquido, codremarm, codremlav) values
  (1, 'Fazenda São João', 'L', 10, 11),
  (2, 'Fazenda Boa Esperança', 'B', 20, 21),
  (3, 'Sítio Santa Luzia', 'L', 30, null);

insert into arqcencus (codcentro, nomcentro, codclacencus, pedircodciclo, coddep, cpfdevresponsavel,
                       nomdevresponsavel, id_propriedade) values
  (101, 'Lavoura de Café', 1, 'S', 1, '123.456.789-09', 'Antônio Carlos Mendes', 1),
  (102, 'Lavoura de Soja', 1, 'S', 1, '987.654.321-00', 'Antônio Carlos Mendes', 1),
  (201, 'Manutenção de Máquinas', 2, 'N', 2, null, null, 2),
  (301, 'Administração', 3, 'N', null, '111.222.333-96', 'Luíza Fagundes', 3);

-- Production cycles; cycle 4 is still open (no end date).
insert into arqcicloprod (codciclo, desciclo, codproid, datini, datfin, valcustokilo, qtdproducao,
                          qtdkiloporsaco, tamanhoareaplantio) values
  (1, 'Café Safra 2021/2022', 1001, '2021-07-01', '2022-06-30', 12.3456, 84000.00, 60.00, 120.5000),
  (2, 'Soja Verão 2021/2022', 1002, '2021-10-01', '2022-04-30', 2.1500, 310000.00, 60.00, 250.0000),
  (3, 'Milho Safrinha 2022', 1003, '2022-02-15', '2022-08-31', 0.9800, 180000.00, 60.00, 150.7500),
  (4, 'Feijão Irrigado 2022', 1004, '2022-05-02', null, null, null, 60.00, 35.2500);

insert into arqlotes (codlot, nomlot, qtdarealote, codnome, numcompeso) values
  (1, 'Talhão Cachoeira', 32.5000, 'T01', 1),
  (2, 'Talhão Mangueira', 28.0000, 'T02', 1),
  (3, 'Talhão Lagoa Seca', 60.0000, 'T03', 1),
  (4, 'Gleba Açude Novo', 125.0000, 'G01', 2),
  (5, 'Gleba Várzea', 125.0000, 'G02', 2),
  (6, 'Quadra Pé de Serra', 35.2500, 'Q01', 3);

insert into arqlotesciclo (codciclo, codlot, qtdlote, codvar, numcompeso, codnome, tamanhocolhido, nomlot) values
  (1, 1, 32.5000, 11, 1, 'T01', 32.5000, 'Talhão Cachoeira'),
  (1, 2, 28.0000, 12, 1, 'T02', 27.2500, 'Talhão Mangueira'),
  (1, 3, 60.0000, 11, 1, 'T03', null, 'Talhão Lagoa Seca'),
  (2, 4, 125.0000, 21, 2, 'G01', 125.0000, 'Gleba Açude Novo'),
  (2, 5, 125.0000, 22, 2, 'G02', 118.4000, 'Gleba Várzea'),
  (3, 4, 80.7500, 31, 2, 'G01', 80.7500, 'Gleba Açude Novo'),
  (3, 5, 70.0000, 31, 2, 'G02', 70.0000, 'Gleba Várzea'),
  (4, 6, 35.2500, 41, 3, 'Q01', null, 'Quadra Pé de Serra');

-- Harvests: the coffee harvest crosses the turn of the year, the last one has no end date yet.
insert into compeso_arqsafras (numcompeso, descricao, codproint, codrem, datini, datfin, idregsafra, codciclo, id) values
  (1, 'Safra Café 2021/2022', 1001, 10, '2021-12-20', '2022-07-15', 501, 1, 1),
  (2, 'Safra Soja 2022', 1002, 20, '2022-01-05', '2022-04-30', 502, 2, 2),
  (2, 'Safra Milho 2021', 1003, 20, '2021-03-10', '2021-08-20', 503, null, 3),
  (2, 'Safra Milho Safrinha 2022', 1003, 21, '2022-06-01', '2022-09-10', 504, 3, 4),
  (3, 'Safra Feijão 2022', 1004, 30, '2022-08-15', null, 505, 4, 5);

-- Goods: products (P) and assets (B).
insert into arqest (codclasselan, codproid, nompro, unipro, codgru, nomgru, codsub, dessub, nommar, codgrubens,
                    nomgrubens, placa, codpatrimonio, numfab, tipitem) values
  (1, 1001, 'Café Arábica em Coco', 'SC', 1, 'Produção', 1, 'Café', null, null, null, null, null, null, 'P'),
  (1, 1002, 'Soja em Grão', 'SC', 1, 'Produção', 2, 'Grãos', null, null, null, null, null, null, 'P'),
  (1, 1003, 'Milho em Grão', 'SC', 1, 'Produção', 2, 'Grãos', null, null, null, null, null, null, 'P'),
  (1, 1004, 'Feijão Carioca', 'SC', 1, 'Produção', 2, 'Grãos', null, null, null, null, null, null, 'P'),
  (2, 2001, 'Ureia 45%', 'KG', 2, 'Fertilizantes', 10, 'Nitrogenados', 'Fertiplan', null, null, null, null, null, 'P'),
  (2, 2002, 'Cloreto de Potássio', 'KG', 2, 'Fertilizantes', 11, 'Potássicos', 'Fertiplan', null, null, null, null, null, 'P'),
  (2, 2003, 'Superfosfato Simples', 'KG', 2, 'Fertilizantes', 12, 'Fosfatados', 'Agrominas', null, null, null, null, null, 'P'),
  (2, 2004, 'Adubo NPK 20-05-20', 'KG', 2, 'Fertilizantes', 13, 'Formulados', 'Agrominas', null, null, null, null, null, 'P'),
  (2, 2005, 'Adubo NPK 04-14-08', 'KG', 2, 'Fertilizantes', 13, 'Formulados', 'Agrominas', null, null, null, null, null, 'P'),
  (2, 2006, 'Calcário Dolomítico', 'TN', 2, 'Fertilizantes', 14, 'Corretivos', 'Calcinorte', null, null, null, null, null, 'P'),
  (2, 2007, 'Gesso Agrícola', 'TN', 2, 'Fertilizantes', 14, 'Corretivos', 'Calcinorte', null, null, null, null, null, 'P'),
  (2, 2008, 'Sulfato de Amônio', 'KG', 2, 'Fertilizantes', 10, 'Nitrogenados', 'Fertiplan', null, null, null, null, null, 'P'),
  (2, 2009, 'Ácido Bórico', 'KG', 2, 'Fertilizantes', 15, 'Micronutrientes', 'Nutrisolo', null, null, null, null, null, 'P'),
  (2, 2010, 'Sulfato de Zinco', 'KG', 2, 'Fertilizantes', 15, 'Micronutrientes', 'Nutrisolo', null, null, null, null, null, 'P'),
  (3, 3001, 'Glifosato 480 g/L', 'LT', 3, 'Defensivos', 20, 'Herbicidas', 'Campoforte', null, null, null, null, null, 'P'),
  (3, 3002, 'Atrazina 500 SC', 'LT', 3, 'Defensivos', 20, 'Herbicidas', 'Campoforte', null, null, null, null, null, 'P'),
  (3, 3003, '2,4-D Amina', 'LT', 3, 'Defensivos', 20, 'Herbicidas', 'Agroquima', null, null, null, null, null, 'P'),
  (3, 3004, 'Oxicloreto de Cobre', 'KG', 3, 'Defensivos', 21, 'Fungicidas', 'Agroquima', null, null, null, null, null, 'P'),
  (3, 3005, 'Azoxistrobina + Ciproconazol', 'LT', 3, 'Defensivos', 21, 'Fungicidas', 'Protecta', null, null, null, null, null, 'P'),
  (3, 3006, 'Tebuconazol 200 EC', 'LT', 3, 'Defensivos', 21, 'Fungicidas', 'Protecta', null, null, null, null, null, 'P'),
  (3, 3007, 'Clorpirifós 480 EC', 'LT', 3, 'Defensivos', 22, 'Inseticidas', 'Protecta', null, null, null, null, null, 'P'),
  (3, 3008, 'Tiametoxam 250 WG', 'KG', 3, 'Defensivos', 22, 'Inseticidas', 'Agroquima', null, null, null, null, null, 'P'),
  (3, 3009, 'Óleo Mineral Adjuvante', 'LT', 3, 'Defensivos', 23, 'Adjuvantes', 'Campoforte', null, null, null, null, null, 'P'),
  (3, 3010, 'Espalhante Adesivo', 'LT', 3, 'Defensivos', 23, 'Adjuvantes', 'Campoforte', null, null, null, null, null, 'P'),
  (4, 4001, 'Semente de Soja M6410', 'SC', 4, 'Sementes', 30, 'Soja', 'Sementes Vale', null, null, null, null, null, 'P'),
  (4, 4002, 'Semente de Milho Híbrido 30F53', 'SC', 4, 'Sementes', 31, 'Milho', 'Sementes Vale', null, null, null, null, null, 'P'),
  (4, 4003, 'Semente de Feijão Pérola', 'SC', 4, 'Sementes', 32, 'Feijão', 'Sementes Vale', null, null, null, null, null, 'P'),
  (4, 4004, 'Muda de Café Catuaí 144', 'UN', 4, 'Sementes', 33, 'Mudas', 'Viveiro Bom Jesus', null, null, null, null, null, 'P'),
  (5, 5001, 'Óleo Diesel S10', 'LT', 5, 'Combustíveis', 40, 'Diesel', null, null, null, null, null, null, 'P'),
  (5, 5002, 'Gasolina Comum', 'LT', 5, 'Combustíveis', 41, 'Gasolina', null, null, null, null, null, null, 'P'),
  (5, 5003, 'Óleo Lubrificante 15W40', 'LT', 5, 'Combustíveis', 42, 'Lubrificantes', 'Lubrax', null, null, null, null, null, 'P'),
  (5, 5004, 'Graxa de Chassi', 'KG', 5, 'Combustíveis', 42, 'Lubrificantes', 'Lubrax', null, null, null, null, null, 'P'),
  (6, 6001, 'Saco de Ráfia 60 kg', 'UN', 6, 'Embalagens', 50, 'Sacaria', null, null, null, null, null, null, 'P'),
  (6, 6002, 'Big Bag 1.000 kg', 'UN', 6, 'Embalagens', 50, 'Sacaria', null, null, null, null, null, null, 'P'),
  (7, 7001, 'Trator Valtra BM 125i', 'UN', 7, 'Imobilizado', 60, 'Máquinas', 'Valtra', 1, 'Tratores', 'QRT-4A21', 'PAT-0001', 'BM125-77812', 'B'),
  (7, 7002, 'Trator John Deere 6110J', 'UN', 7, 'Imobilizado', 60, 'Máquinas', 'John Deere', 1, 'Tratores', 'QRT-5B32', 'PAT-0002', '6110J-33019', 'B'),
  (7, 7003, 'Pulverizador Jacto Condor 800', 'UN', 7, 'Imobilizado', 61, 'Implementos', 'Jacto', 2, 'Pulverizadores', null, 'PAT-0003', 'CD800-1204', 'B'),
  (7, 7004, 'Colheitadeira de Café K3', 'UN', 7, 'Imobilizado', 60, 'Máquinas', 'Jacto', 3, 'Colhedoras', null, 'PAT-0004', 'K3-55120', 'B'),
  (7, 7005, 'Caminhonete Hilux 4x4', 'UN', 7, 'Imobilizado', 62, 'Veículos', 'Toyota', 4, 'Veículos', 'PXB-7C45', 'PAT-0005', '9BRHL3CD5K', 'B'),
  (7, 7006, 'Distribuidor de Calcário Hércules', 'UN', 7, 'Imobilizado', 61, 'Implementos', 'Stara', 2, 'Distribuidores', null, 'PAT-0006', null, 'B');

insert into arqdep (coddep, nomdep, numcompeso) values
  (1, 'Depósito Central', 1),
  (2, 'Almoxarifado da Sede', 2),
  (3, 'Galpão de Defensivos', 1);

-- Movements: entries positive, outputs negative. Product 3006 only has movements without a quantity
-- (its stock sums to null), and product 9999 is not in the goods table.
insert into arqmovdep (coddep, codproid, qtdmov, datmov) values
  (1, 2001, 5000.0000, '2021-09-10'),
  (1, 2001, -1200.5000, '2021-11-03'),
  (1, 2004, 8000.0000, '2021-09-10'),
  (1, 2004, -2500.0000, '2021-12-01'),
  (1, 2006, 40.0000, '2021-08-15'),
  (1, 5001, 3000.0000, '2022-01-10'),
  (1, 5001, -450.7500, '2022-01-20'),
  (2, 5001, 1000.0000, '2022-01-10'),
  (2, 5003, 200.0000, '2022-02-01'),
  (2, 6001, 1500.0000, '2022-05-05'),
  (2, 6001, -300.0000, '2022-06-01'),
  (2, 9999, 12.0000, '2022-06-02'),
  (3, 3001, 600.0000, '2021-10-01'),
  (3, 3001, -120.0000, '2021-10-20'),
  (3, 3004, 250.0000, '2021-11-15'),
  (3, 3005, 80.0000, '2021-12-05'),
  (3, 3005, -12.2500, '2022-01-08'),
  (3, 3006, null, '2022-02-10'),
  (3, 3006, null, '2022-02-11'),
  (3, 3008, 35.0000, '2022-03-01');

insert into arqfun (id, codfun, nomfun, apelido, situacao) values
  (1, '001', 'Antônio Carlos Mendes', 'Toninho', 'A'),
  (2, '002', 'Sebastião Pereira Lima', 'Tião', 'A'),
  (3, '003', 'Luíza Fagundes', null, 'A'),
  (4, '004', 'Benedito Gonçalves', 'Dito', 'D'),
  (5, '005', 'Conceição Aparecida Rocha', 'Ção', 'A'),
  (6, '006', 'Raimundo Nonato Souza', 'Mundico', 'F');

insert into arqtipoco (id, descricao) values
  (1, 'Praga'),
  (2, 'Doença'),
  (3, 'Planta daninha'),
  (4, 'Deficiência nutricional'),
  (5, 'Geada'),
  (6, 'Granizo');

-- Occurrences: 1 came through the registration route (device number 57), 2 and 3 through a batch,
-- 4 has no observation text.
insert into arqregoco (id, idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, lng,
                       numcompeso, status, idref, sincronizarapp) values
  (1, 1, 'Praga', '2022-03-14 09:30:00', 'T01', 1, 'Talhão Cachoeira', 1,
   'Bicho-mineiro nas folhas do terço superior, infestação média.', 1, '356938035643809', -21.1767, -47.8208, 1, 'A', 57, 'S'),
  (2, 2, 'Doença', '2022-03-15 16:05:00', 'T02', 2, 'Talhão Mangueira', 1,
   'Ferrugem em reboleiras próximas à estrada.', 3, '356938035643809', -21.1801, -47.8155, 1, 'A', null, 'S'),
  (3, 3, 'Planta daninha', '2022-01-20 07:45:00', 'G01', 4, 'Gleba Açude Novo', 2,
   'Buva resistente após a dessecação.', 3, '490154203237518', -22.4012, -48.9931, 2, 'C', null, 'S'),
  (4, 5, 'Geada', '2021-07-20 06:10:00', 'T03', 3, 'Talhão Lagoa Seca', 1, null, 1, '356938035643809', -21.1723,
   -47.8302, 1, 'A', null, 'S');

insert into arqregoco_img (id, idregoco, descricao, imagem, status, sincronizarapp) values
  (1, 2, 'Folha com pústulas de ferrugem',
   'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'A', 'S');

-- One posting with two items and two plots, and one posting without items.
insert into arqaplicacoes (id, numcompeso, imei, tiplan, datlan, horlan, codciclo, codfun, nomfun, codbem, nombem,
                           anotacao, tiptalhao, status) values
  (1, 1, '356938035643809', 1, '2022-03-16', '07:15:00', 1, '002', 'Sebastião Pereira Lima', 7003,
   'Pulverizador Jacto Condor 800', 'Aplicação contra ferrugem após a chuva.', 'L', 'A'),
  (2, 2, '490154203237518', 2, '2022-01-22', '14:40:00', 2, '001', 'Antônio Carlos Mendes', 7001,
   'Trator Valtra BM 125i', null, 'L', 'A');

insert into arqaplicacaoitens (idlan, codprodid, qtdpro, coddep, nomdep, anotacao, codetapa, qtdha, qtdporha, sitlan,
                               status) values
  (1, 3005, 30.0000, 3, 'Galpão de Defensivos', 'Dose cheia', 2, 60.5000, 0.5000, 'P', 'A'),
  (1, 3009, 15.0000, 3, 'Galpão de Defensivos', null, 2, 60.5000, 0.2500, 'P', 'A');

insert into arqaplicacaotalhao (idlan, codnome, qtd, status) values
  (1, 'T01', 32.5000, 'A'),
  (1, 'T02', 28.0000, 'A');

-- Move every id generator past the ids given above.
select setval(pg_get_serial_sequence('compeso_arqsafras', 'id'), (select max(id) from compeso_arqsafras));
select setval(pg_get_serial_sequence('arqfun', 'id'), (select max(id) from arqfun));
select setval(pg_get_serial_sequence('arqtipoco', 'id'), (select max(id) from arqtipoco));
select setval(pg_get_serial_sequence('arqregoco', 'id'), (select max(id) from arqregoco));
select setval(pg_get_serial_sequence('arqregoco_img', 'id'), (select max(id) from arqregoco_img));
select setval('arqaplicacoes_id_seq', (select max(id) from arqaplicacoes));

commit;
